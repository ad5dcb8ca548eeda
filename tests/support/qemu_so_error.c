/* Linked into the test binaries of the MIPS build only, which run under
 * qemu-user: qemu 7.2 hands getsockopt(SO_ERROR) the host's (x86-64) errno
 * number untranslated, so a refused connect would read as error 111. The
 * x86-64 numbers of the socket errors (100-113) are unused on MIPS, where a
 * kernel never returns them, so they are mapped to the MIPS numbers here. */
#include <errno.h>
#include <sys/socket.h>

/* With 64-bit time_t glibc names the function __getsockopt64. */
int __real___getsockopt64(int fd, int level, int name, void* value, socklen_t* len);

int __wrap___getsockopt64(int fd, int level, int name, void* value, socklen_t* len) {
  int r = __real___getsockopt64(fd, level, name, value, len);
  if (r == 0 && level == SOL_SOCKET && name == SO_ERROR && value != 0 && *len >= sizeof(int)) {
    int* e = (int*)value;
    switch (*e) {
      case 100: *e = ENETDOWN; break;
      case 101: *e = ENETUNREACH; break;
      case 103: *e = ECONNABORTED; break;
      case 104: *e = ECONNRESET; break;
      case 110: *e = ETIMEDOUT; break;
      case 111: *e = ECONNREFUSED; break;
      case 112: *e = EHOSTDOWN; break;
      case 113: *e = EHOSTUNREACH; break;
      default: break;
    }
  }
  return r;
}
