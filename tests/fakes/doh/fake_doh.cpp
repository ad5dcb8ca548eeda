/*
 * Runs a small HTTPS resolver as a python3 child process and learns what it did from a log file.
 * The constructor writes the records, makes a certificate, starts the process and returns once its
 * port accepts connections. After that, settings() points a client at it, and connections() and
 * queries() read the log anew on each call.
 */
#include "fakes/doh/fake_doh.h"
#include "support/testdata.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace qrytide::testing {

FakeDoh::FakeDoh(const std::string& records) : port_(freePort()), log_(dir_.path() + "/queries.log") {
  auto records_path = dir_.write("records.json", records);
  std::string cert = dir_.path() + "/cert.pem", key = dir_.path() + "/key.pem";
  std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=dns.test "
                     "-addext subjectAltName=DNS:dns.test -keyout " + key + " -out " + cert + " 2>/dev/null";
  if (std::system(make.c_str()) != 0) throw std::runtime_error("openssl could not make the resolver's certificate");
  std::ofstream(log_).close();
  proc_ = PeerProcess({"/usr/bin/python3", sourceDir() + "/tests/fakes/doh/doh_json_server.py",
                       std::to_string(port_), cert, key, records_path, log_},
                      dir_.path() + "/server.log");
  // A plain TCP probe fails the TLS handshake, so it is never logged.
  if (!waitUntil([&] { return tcpListening(port_); })) throw std::runtime_error("the DoH fake did not start");
}

doh::ResolverSettings FakeDoh::settings() const {
  doh::ResolverSettings s;
  s.Address = "127.0.0.1";
  s.Port = port_;
  s.ServerName = "dns.test";
  // The certificate is self-signed, so the file the server presents is also the CA a client has to
  // trust.
  s.CAFile = dir_.path() + "/cert.pem";
  return s;
}

int FakeDoh::connections() const {
  int n = 0;
  std::ifstream in(log_);
  for (std::string line; std::getline(in, line);) n += line == "connect";
  return n;
}

std::vector<std::string> FakeDoh::queries() const {
  std::vector<std::string> out;
  std::ifstream in(log_);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("query ", 0) == 0) out.push_back(line.substr(6));
  return out;
}

}  // namespace qrytide::testing
