// The session client: the client's side of the edge-session API (JSON under
// "/api/v1.0/" on the edge server, kept by a session cookie) and the opener of
// data channels. DefaultClient() is the process's one current session.
//
// A session client lives on the loop: its calls are coroutines there (the
// HTTP exchanges themselves run on the worker pool).
//
//   auto t = co_await newTunnelWithURI("https://edge.example", false, false);
//   auto login = co_await (*t)->Auth(key, version, "linux", "amd64", false, true);
//   if (!login.status) ...                   // login.reply holds the refusal
//   auto channel = co_await (*t)->PoolConnect();
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/loop.h"
#include "platform/stream.h"
#include "platform/sync.h"
#include "wirlet/client/base_http_client.h"
#include "wirlet/client/data_channel.h"
#include "wirlet/session.h"

namespace qrytide::wirlet::client {

// A reply together with the error it stands for: a refusal carries both.
template <class T>
struct Replied {
  std::optional<T> reply;
  platform::Status status;
};

class Tunnel;
using TunnelPtr = std::shared_ptr<Tunnel>;

// "wirlet client invalid (nil) pointer": a session-changing call on an absent client.
const platform::Error& ErrInvalidClient();

// Lives on the loop, like its base client: every call is made there.
class Tunnel {
 public:
  ~Tunnel();

  // Moves to the next server URI (wrapping) with a fresh HTTP client and jar.
  platform::Status RotateURI();
  std::string URI() const;
  // The SOCKS5 proxy data channels are dialled through.
  platform::Status UseSOCKS(std::string address, std::string user, std::string password);
  // Empties the jar and rebuilds the transport; the URI stays.
  platform::Task<platform::Status> Reset();
  // Info succeeded.
  platform::Task<std::pair<bool, platform::Status>> TestConnection();

  platform::Task<platform::Result<InfoResponse>> Info();
  platform::Task<Replied<AuthResponse>> Auth(std::string key, std::string version, std::string os, std::string arch,
                             bool updated, bool dashboard);
  platform::Task<platform::Result<bool>> IsAuth();
  platform::Task<Replied<RegisterResponse>> Register(const RegisterRequest* request);
  platform::Task<Replied<BasicResponse>> DeleteAuthKey(std::string key);
  platform::Task<platform::Result<BasicResponse>> Logout();
  platform::Task<platform::Result<BasicResponse>> KeepAlive();
  platform::Task<platform::Result<BasicResponse>> EditTunnel(std::string name, std::string hostname);
  platform::Task<platform::Result<RelayResponse>> MakeRelay(const RelayRequest& request);
  platform::Task<platform::Result<RelayResponse>> ListRelays(const TunRequest& request);
  platform::Task<platform::Result<RelayResponse>> DropRelay(const RelayRequest& request);
  // Only the first port is used; none asks the edge server to choose.
  platform::Task<platform::Result<PortMgmtResponse>> AllocatePort(std::vector<int> ports = {});
  platform::Task<platform::Result<PortMgmtResponse>> ReleasePort(const PortRequest& request);
  platform::Task<platform::Result<std::vector<Software>>> ClientReleases();

  // Opens one data channel to the current URI: TCP (through the SOCKS5 proxy
  // when one is set) to the URI's port, else 443 for https and 80 for http,
  // TLS for https, then the data-channel request with the jar's cookies. The
  // handshake and the reply are bounded by `limit`. A refusal is
  // ErrDataConnRefused().
  platform::Task<platform::Result<platform::StreamPtr>> PoolConnect(
      std::chrono::milliseconds limit = kDataChannelSetupTimeout);

  // Of the last accepted login; 0, false and absent after a refused one.
  // MaxPoolSize is stored as the edge server sent it (0 is taken as 1 by
  // whoever opens the channels).
  int MaxPoolSize = 0;
  bool MaxBandwidth = false;
  std::optional<TunSession> Previous;

 private:
  friend platform::Result<TunnelPtr> newTunnelWithURIs(std::vector<std::string>, bool, bool);
  Tunnel(std::vector<std::string> uris, bool insecure, bool doh);
  void reset();
  template <class T>
  platform::Task<platform::Result<T>> call(std::string method, std::string path, std::string body);

  baseHttpClient base_;
  std::vector<std::string> serverURIs_;
  int idxURI_ = -1;
  platform::Mutex mutex_;  // serialises the session-changing calls
};

// A client for the URI: its server list from the service records of its host
// (the URI alone unless there are two or more), positioned on the first.
// "URI is invalid" for an empty URI.
platform::Task<platform::Result<TunnelPtr>> newTunnelWithURI(std::string uri, bool insecure, bool doh);
// The same for a server list already known, in its order.
platform::Result<TunnelPtr> newTunnelWithURIs(std::vector<std::string> uris, bool insecure, bool doh);

// The current session client, or none; safe from the loop and from workers.
TunnelPtr DefaultClient();
void SetDefaultClient(TunnelPtr client);

// The calls that accept an absent client.
bool IsValid(const TunnelPtr& t);
platform::Task<platform::Status> Reset(const TunnelPtr& t);  // nothing to do without a client
platform::Task<Replied<AuthResponse>> Auth(const TunnelPtr& t, std::string key, std::string version, std::string os,
                                           std::string arch, bool updated, bool dashboard);
platform::Task<Replied<RegisterResponse>> Register(const TunnelPtr& t, const RegisterRequest* request);
platform::Task<Replied<BasicResponse>> DeleteAuthKey(const TunnelPtr& t, std::string key);
platform::Task<platform::Result<BasicResponse>> Logout(const TunnelPtr& t);

}  // namespace qrytide::wirlet::client
