// The requests and replies of the edge-session API and of the client's
// management API. Plain values; every key is wire format shared with the edge
// server. Failure texts come from "message" in AuthResponse and
// RegisterResponse but from "error" everywhere else: keep them apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/timefmt.h"
#include "wirlet/rules_json.h"
#include "wirlet/uid.h"

namespace qrytide::wirlet {

// These macros name members through `R`, so each jsonFields using them must first alias R to its
// own struct. A wrong alias fails to compile or, if the member name exists there too, binds the
// wrong struct. They are undefined at the end of the header to keep such short names from leaking
// into includers.
#define QRY_F(key, member) json::field(key, &R::member)
// Among the structs below, TunConfiguration alone uses this form; the others write their own keys
// even when the value is empty, 0 or false.
#define QRY_FO(key, member) json::field(key, &R::member, json::omitEmpty)
// A Go int field.
#define QRY_FI(key, member) json::field(key, &R::member, json::goInt)

// The common reply of the calls that return no data of their own, such as Logout, KeepAlive and
// EditTunnel. Message and Error are separate keys here, so a refusal's text has to be taken from
// Error.
struct BasicResponse {
  bool Status = false;
  std::string Message;
  std::string Error;
  // A friend defined inside the struct is found by argument-dependent lookup through
  // json::Tag<BasicResponse>, so no declaration outside is needed. The structs below follow the
  // same pattern.
  friend constexpr auto jsonFields(json::Tag<BasicResponse>) {
    using R = BasicResponse;
    return json::fields(QRY_F("status", Status), QRY_F("message", Message), QRY_F("error", Error));
  }
};

// Unlike BasicResponse this has no "message" key; the failure text can arrive in Error alone.
struct InfoResponse {
  bool Status = false;
  std::string Error;
  std::string Version;
  std::string Address;
  friend constexpr auto jsonFields(json::Tag<InfoResponse>) {
    using R = InfoResponse;
    return json::fields(QRY_F("status", Status), QRY_F("error", Error), QRY_F("version", Version),
                        QRY_F("address", Address));
  }
};

// The members stand in the order of Tunnel::Auth's parameters. Updated and Dashboard are
// neighbouring bools, so swapping them would compile without complaint.
struct AuthRequest {
  std::string Key;
  std::string Version;
  std::string OS;
  std::string Arch;
  bool Updated = false;
  bool Dashboard = false;
  friend constexpr auto jsonFields(json::Tag<AuthRequest>) {
    using R = AuthRequest;
    return json::fields(QRY_F("key", Key), QRY_F("version", Version), QRY_F("os", OS), QRY_F("arch", Arch),
                        QRY_F("updated", Updated), QRY_F("dashboard", Dashboard));
  }
};

// Describes the client behind a TunSession. It repeats part of AuthRequest, but has neither the
// key nor the updated flag.
struct TunClient {
  std::string Version;
  std::string OS;
  std::string Arch;
  bool Dashboard = false;
  friend constexpr auto jsonFields(json::Tag<TunClient>) {
    using R = TunClient;
    return json::fields(QRY_F("version", Version), QRY_F("os", OS), QRY_F("arch", Arch),
                        QRY_F("dashboard", Dashboard));
  }
};

// Carried by AuthResponse as the previous session. Established is a point in time and Uptime a
// length of time; both use the JSON form of their platform types, so a change there changes this
// wire format.
struct TunSession {
  std::string Host;
  platform::Time Established;
  platform::Duration Uptime;
  TunClient Client;
  friend constexpr auto jsonFields(json::Tag<TunSession>) {
    using R = TunSession;
    return json::fields(QRY_F("host", Host), QRY_F("established", Established), QRY_F("uptime", Uptime),
                        QRY_F("client", Client));
  }
};

// The reply to a login, whose pool size, bandwidth flag and previous session the Tunnel keeps
// after an accepted one.
struct AuthResponse {
  bool Status = false;
  std::string Error;  // from "message"
  int MaxPoolSize = 0;
  bool MaxBandwidth = false;
  // Optional because a login need not have a session before it; test it before reading Host or
  // Client.
  std::optional<TunSession> Previous;
  friend constexpr auto jsonFields(json::Tag<AuthResponse>) {
    using R = AuthResponse;
    // Error is bound to "message" on purpose. Bound to "error" it would stay empty and a refused
    // login would lose its explanation. MaxPoolSize and MaxBandwidth also have shorter keys than
    // their names suggest.
    return json::fields(QRY_F("status", Status), QRY_F("message", Error), QRY_FI("poolSize", MaxPoolSize),
                        QRY_F("bandwidth", MaxBandwidth), QRY_F("previous", Previous));
  }
};

// Status and IsAuth are separate keys, so a reply can hold "status": true with "isAuth": false. Do
// not read one for the other.
struct IsAuthResponse {
  bool Status = false;
  bool IsAuth = false;
  std::string Message;
  std::string Error;
  friend constexpr auto jsonFields(json::Tag<IsAuthResponse>) {
    using R = IsAuthResponse;
    return json::fields(QRY_F("status", Status), QRY_F("isAuth", IsAuth), QRY_F("message", Message),
                        QRY_F("error", Error));
  }
};

// All four keys are sent even when empty, so the edge server sees "" and not a lacking key for a
// member the caller did not fill.
struct RegisterRequest {
  std::string Token;
  std::string ID;
  std::string Hostname;
  std::string Name;
  friend constexpr auto jsonFields(json::Tag<RegisterRequest>) {
    using R = RegisterRequest;
    return json::fields(QRY_F("token", Token), QRY_F("id", ID), QRY_F("hostname", Hostname), QRY_F("name", Name));
  }
};

// As in AuthResponse, the refusal text is read from "message"; Key and Hostname are the data of a
// successful registration.
struct RegisterResponse {
  bool Status = false;
  std::string Error;  // from "message"
  std::string Key;
  std::string Hostname;
  friend constexpr auto jsonFields(json::Tag<RegisterResponse>) {
    using R = RegisterResponse;
    return json::fields(QRY_F("status", Status), QRY_F("message", Error), QRY_F("key", Key),
                        QRY_F("hostname", Hostname));
  }
};

// Both keys are written even when empty. A caller that means to change one of them still sends the
// other, as "" unless it fills it in.
struct EditTunRequest {
  std::string Name;
  std::string Hostname;
  friend constexpr auto jsonFields(json::Tag<EditTunRequest>) {
    using R = EditTunRequest;
    return json::fields(QRY_F("Name", Name), QRY_F("hostname", Hostname));  // "Name" is capitalised on the wire
  }
};

// MakeRelay and DropRelay take this same type, so one request can name sites, edge ports and port
// mappings together. ListRelays takes a TunRequest instead.
struct RelayRequest {
  std::vector<HttpServiceRule> Https;
  std::vector<PortServiceRule> Ports;
  std::vector<PortMapRule> PortMappings;
  friend constexpr auto jsonFields(json::Tag<RelayRequest>) {
    using R = RelayRequest;
    // The last key is "portmaps", all lower case, in requests, replies and TunConfiguration alike.
    return json::fields(QRY_F("https", Https), QRY_F("ports", Ports), QRY_F("portmaps", PortMappings));
  }
};

// The outcome for one site. There is no "error" key at this level: the text is in Message, with
// two flags that let a caller tell an unverified domain or a plan limit apart without parsing it.
struct HttpServiceResponse {
  // Holds a whole rule, not just its domain, and may be absent, so check it before using Domain to
  // match the entry to a request.
  std::optional<HttpServiceRule> Http;
  bool Status = false;
  bool DomainUnverified = false;
  bool PlanLimitation = false;
  std::string Message;
  friend constexpr auto jsonFields(json::Tag<HttpServiceResponse>) {
    using R = HttpServiceResponse;
    return json::fields(QRY_F("http", Http), QRY_F("status", Status), QRY_F("domainUnverified", DomainUnverified),
                        QRY_F("planLimitation", PlanLimitation), QRY_F("message", Message));
  }
};

// The outcome for one edge port, matched to its PortServiceRule by the port number alone.
struct PortServiceResponse {
  int Port = 0;
  bool Status = false;
  std::string Message;
  friend constexpr auto jsonFields(json::Tag<PortServiceResponse>) {
    using R = PortServiceResponse;
    return json::fields(QRY_FI("port", Port), QRY_F("status", Status), QRY_F("message", Message));
  }
};

// ListenPort is sent as "port", as in PortMapRule. Warning is a flag of its own beside Status, so
// an entry can succeed and still carry a Message worth showing.
struct PortMapResponse {
  int ListenPort = 0;
  bool Status = false;
  bool Warning = false;
  std::string Message;
  friend constexpr auto jsonFields(json::Tag<PortMapResponse>) {
    using R = PortMapResponse;
    return json::fields(QRY_FI("port", ListenPort), QRY_F("status", Status), QRY_F("warning", Warning),
                        QRY_F("message", Message));
  }
};

// Status, Message and Error speak for the call as a whole, while each entry of the three lists has
// its own Status and Message. A caller that wants to know whether a given rule took effect must
// look at its entry too.
struct RelayResponse {
  bool Status = false;
  std::string Message;
  std::string Error;
  std::vector<HttpServiceResponse> Https;
  std::vector<PortServiceResponse> Ports;
  std::vector<PortMapResponse> PortMappings;
  friend constexpr auto jsonFields(json::Tag<RelayResponse>) {
    using R = RelayResponse;
    return json::fields(QRY_F("status", Status), QRY_F("message", Message), QRY_F("error", Error),
                        QRY_F("https", Https), QRY_F("ports", Ports), QRY_F("portmaps", PortMappings));
  }
};

struct TunRequest {
  UID TunID;
  friend constexpr auto jsonFields(json::Tag<TunRequest>) {
    using R = TunRequest;
    return json::fields(QRY_F("tunnelID", TunID));
  }
};

// The 16-bit type limits the port to 0 to 65535, where the rules use int; check the range before
// converting from one to the other.
struct PortRequest {
  std::uint16_t Port = 0;
  friend constexpr auto jsonFields(json::Tag<PortRequest>) {
    using R = PortRequest;
    return json::fields(QRY_F("port", Port));
  }
};

// Has both text keys; as in BasicResponse, Error is the one for failures.
struct PortMgmtResponse {
  std::uint16_t Port = 0;
  bool Status = false;
  std::string Error;
  std::string Message;
  friend constexpr auto jsonFields(json::Tag<PortMgmtResponse>) {
    using R = PortMgmtResponse;
    return json::fields(QRY_F("port", Port), QRY_F("status", Status), QRY_F("error", Error),
                        QRY_F("message", Message));
  }
};

// ---- management API

struct TunConfiguration {
  // The management API's view of the client: who it is, which server it belongs to and the rules
  // it serves.
  bool Status = false;
  std::string Error;
  std::string Hostname;
  std::string ServerKey;
  std::string ServerHost;
  bool Unmanaged = false;
  std::string Key;
  std::string Version;
  std::string OS;
  std::string Arch;
  // The three lists use the same rule types and keys as RelayRequest, so a change to a rule's JSON
  // shows up here as well.
  std::vector<HttpServiceRule> Https;
  std::vector<PortServiceRule> Ports;
  std::vector<PortMapRule> PortMappings;
  friend constexpr auto jsonFields(json::Tag<TunConfiguration>) {
    using R = TunConfiguration;
    // Version, os, arch and the lists are written even when empty; error, hostname, the keys, the
    // server host and "unmanaged" appear when set. A reader must therefore take a lacking
    // "unmanaged" as false.
    return json::fields(QRY_F("status", Status), QRY_FO("error", Error), QRY_FO("hostname", Hostname),
                        QRY_FO("serverKey", ServerKey), QRY_FO("serverHost", ServerHost),
                        QRY_FO("unmanaged", Unmanaged), QRY_FO("key", Key), QRY_F("version", Version),
                        QRY_F("os", OS), QRY_F("arch", Arch), QRY_F("https", Https), QRY_F("ports", Ports),
                        QRY_F("portmaps", PortMappings));
  }
};

// FlowID is an unsigned 64-bit number; keep that width when passing it on, since an int would cut
// large values.
struct ServiceCheck {
  std::uint64_t FlowID = 0;
  bool Available = false;
  friend constexpr auto jsonFields(json::Tag<ServiceCheck>) {
    using R = ServiceCheck;
    return json::fields(QRY_F("flowID", FlowID), QRY_F("available", Available));
  }
};

struct ServiceCheckResponse {
  bool Status = false;
  std::string Error;
  // Optional so that "no services" is written as [] and only absent as null.
  std::optional<std::vector<ServiceCheck>> Services;
  friend constexpr auto jsonFields(json::Tag<ServiceCheckResponse>) {
    using R = ServiceCheckResponse;
    // Services must stay a plain field: with omitEmpty the key could vanish, and the difference
    // between null and [] with it.
    return json::fields(QRY_F("status", Status), QRY_F("error", Error), QRY_F("services", Services));
  }
};

// Three independent switches, all sent even when false, so the receiver does not have to guess
// defaults.
struct UpdateClientRequest {
  bool Enable = false;
  bool Force = false;
  bool Restart = false;
  friend constexpr auto jsonFields(json::Tag<UpdateClientRequest>) {
    using R = UpdateClientRequest;
    return json::fields(QRY_F("enable", Enable), QRY_F("force", Force), QRY_F("restart", Restart));
  }
};

// Updated and Restart are reported apart, so a caller should not infer a restart from an update.
// Version accompanies them.
struct UpdateClientResponse {
  bool Status = false;
  bool Updated = false;
  std::string Version;
  bool Restart = false;
  std::string Error;
  friend constexpr auto jsonFields(json::Tag<UpdateClientResponse>) {
    using R = UpdateClientResponse;
    return json::fields(QRY_F("status", Status), QRY_F("updated", Updated), QRY_F("version", Version),
                        QRY_F("restart", Restart), QRY_F("error", Error));
  }
};

// Like UpdateClientResponse, but without a version or an updated flag.
struct RevertClientResponse {
  bool Status = false;
  std::string Error;
  bool Restart = false;
  friend constexpr auto jsonFields(json::Tag<RevertClientResponse>) {
    using R = RevertClientResponse;
    return json::fields(QRY_F("status", Status), QRY_F("error", Error), QRY_F("restart", Restart));
  }
};

struct ClientInfoResponse {
  bool Status = false;
  std::string Error;
  std::string Version;
  std::string RuntimeVersion;
  bool Updated = false;
  bool IsTunConnected = false;
  friend constexpr auto jsonFields(json::Tag<ClientInfoResponse>) {
    using R = ClientInfoResponse;
    // Updated travels as "isUpdated" here but as "updated" in UpdateClientResponse and
    // AuthRequest; the keys are not interchangeable.
    return json::fields(QRY_F("status", Status), QRY_F("error", Error), QRY_F("version", Version),
                        QRY_F("runtimeVersion", RuntimeVersion), QRY_F("isUpdated", Updated),
                        QRY_F("isTunConnected", IsTunConnected));
  }
};

// ---- client releases offered by a self-hosted edge server

struct Software {
  UID ID;
  platform::Time Created;
  platform::Time Modified;
  bool Latest = false;
  bool Active = false;
  std::string Package;
  std::string Version;
  std::string Filename;
  std::string Kind;  // "RPM", "Debian", "Source", "Archive", "Installer"
  std::string OS;    // "linux", "macos", "freebsd", "openbsd", "windows"
  std::string Arch;  // "arm32", "arm64", "x86-32", "x86-64", "mips32", "mips64", "mips32-le", "mips64-le"
  // The size has to fit an int, which ends at 2147483647 where int has 32 bits.
  int FileSize = 0;
  std::string Hash;
  std::string URL;
  friend constexpr auto jsonFields(json::Tag<Software>) {
    using R = Software;
    // Kind, os and arch are plain strings with no check on decoding, so code that chooses a
    // package must cope with values outside the lists above.
    return json::fields(QRY_F("id", ID), QRY_F("created", Created), QRY_F("modified", Modified),
                        QRY_F("latest", Latest), QRY_F("active", Active), QRY_F("package", Package),
                        QRY_F("version", Version), QRY_F("filename", Filename), QRY_F("kind", Kind),
                        QRY_F("os", OS), QRY_F("arch", Arch), QRY_FI("fileSize", FileSize), QRY_F("hash", Hash),
                        QRY_F("url", URL));
  }
};

// Tunnel::ClientReleases hands its caller just the Releases list, so Status and the two texts do
// not travel with it.
struct ReleaseResponse {
  bool Status = false;
  std::string Message;
  std::string Error;
  std::vector<Software> Releases;
  friend constexpr auto jsonFields(json::Tag<ReleaseResponse>) {
    using R = ReleaseResponse;
    return json::fields(QRY_F("status", Status), QRY_F("message", Message), QRY_F("error", Error),
                        QRY_F("releases", Releases));
  }
};

#undef QRY_F
#undef QRY_FO
#undef QRY_FI

}  // namespace qrytide::wirlet
