// The ACME authority's documents as the issuer reads them: the directory, an
// order, an authorization with its challenges, a problem (read from any
// failed reply, and turned into an error text), the account object, and the
// issuer's stored account file. The first byte picks the document.
#include <array>

#include "certloom/acme_impl.h"
#include "records.h"

namespace qrytide::fuzz {
namespace {

namespace acme = certloom::acme;

void problem(std::string_view text) {
  acme::Problem p;
  if (!platform::json::decode(text, p)) return;
  if (!p.type.empty()) (void)acme::problemError(p).message();
  roundTrip(p);
}

}  // namespace

void acmeDocuments(Input in) {
  using Decoder = void (*)(std::string_view);
  static constexpr std::array<Decoder, 6> kDecoders{
      decodeReply<acme::Directory>,     decodeReply<acme::Order>,         decodeReply<acme::Authorization>,
      problem,                          decodeReply<acme::AccountObject>, decodeReply<acme::StoredAccount>,
  };
  const std::uint8_t which = takeByte(in);
  kDecoders[which % kDecoders.size()](text(in));
}

}  // namespace qrytide::fuzz
