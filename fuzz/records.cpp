// The records of the two services' JSON replies, each decoded the way its
// client does: the edge server's session API (the whole body is one value)
// and the service's web API (the first value of the body, within the
// client's size bound). The first byte picks the record.
#include <array>

#include "quarrytide/api.h"
#include "quarrytide/client.h"
#include "records.h"
#include "wirlet/session.h"

namespace qrytide::fuzz {
namespace {

using Decoder = void (*)(std::string_view);

template <class T>
void decodeServiceReply(std::string_view text) {
  T v{};
  auto st = platform::json::decodeFirst(text, v, platform::json::DecodeLimits{.maxBytes = quarrytide::kMaxDecodeBytes});
  if (st) roundTrip(v);
}

template <std::size_t N>
void pick(const std::array<Decoder, N>& decoders, Input in) {
  const std::uint8_t which = takeByte(in);
  decoders[which % N](text(in));
}

}  // namespace

void sessionRecords(Input in) {
  namespace w = wirlet;
  static constexpr std::array<Decoder, 11> kDecoders{
      decodeReply<w::InfoResponse>,     decodeReply<w::AuthResponse>,     decodeReply<w::IsAuthResponse>,
      decodeReply<w::RegisterResponse>, decodeReply<w::RelayResponse>,    decodeReply<w::PortMgmtResponse>,
      decodeReply<w::ReleaseResponse>,  decodeReply<w::BasicResponse>,    decodeReply<w::TunConfiguration>,
      decodeReply<w::HttpServiceRule>,  decodeReply<w::ClientInfoResponse>,
  };
  pick(kDecoders, in);
}

void serviceRecords(Input in) {
  namespace q = quarrytide;
  static constexpr std::array<Decoder, 9> kDecoders{
      decodeServiceReply<q::BasicResponse>,         decodeServiceReply<q::IdentResponse>,
      decodeServiceReply<q::IdentAuthResponse>,     decodeServiceReply<q::ServerJoinResponse>,
      decodeServiceReply<q::ServerListResponse>,    decodeServiceReply<q::ReleaseResponse>,
      decodeServiceReply<q::SubdomainListResponse>, decodeServiceReply<q::DomainListResponse>,
      decodeServiceReply<q::TunListResponse>,
  };
  pick(kDecoders, in);
}

}  // namespace qrytide::fuzz
