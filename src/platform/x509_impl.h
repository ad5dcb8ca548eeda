// Helpers shared by the certificate reading and making code of this folder.
#pragma once

#include <openssl/x509v3.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/x509_build.h"

namespace qrytide::platform::detail {

struct BioFree {
  void operator()(BIO* b) const { BIO_free_all(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
// An empty memory BIO to write into, and one reading the text.
BioPtr memBio();
BioPtr readBio(std::string_view text);
// What a memory BIO holds.
std::string bioText(BIO* bio);

SystemTime fromAsn1Time(const ASN1_TIME* t);
// The names of a subject alternative name extension (an empty set for null).
AltNames readAltNames(const GENERAL_NAMES* names);
// The names of a certificate's subject alternative name extension.
AltNames certificateAltNames(const X509* cert);

}  // namespace qrytide::platform::detail
