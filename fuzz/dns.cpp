// Name servers' answers and DNS-over-HTTPS answers, as the lookups read them.
//
// dns: one DNS message read as the answer to the query the first byte
// picks (SRV, A, AAAA or NS). doh: a resolver's JSON answer, and the service
// records that server discovery takes from its answers.
#include "doh/dns_answer.h"
#include "doh/response_json.h"
#include "harness.h"
#include "wirlet/discovery.h"

namespace qrytide::fuzz {

void dnsMessages(Input in) {
  const std::uint8_t kind = takeByte(in) % 4;
  std::vector<doh::ServiceRecord> records;
  std::vector<std::string> names;
  switch (kind) {
    case 0:
      (void)doh::readSrvAnswer(in, records);
      for (const auto& r : records) check(!r.Target.empty() && r.Target.back() == '.', "a target is not qualified");
      break;
    case 1:
    case 2:
      (void)doh::readHostAnswer(in, kind == 2, names);
      break;
    default:
      (void)doh::readNsAnswer(in, names);
      for (const auto& n : names) check(!n.empty() && n.back() == '.', "a name server is not qualified");
      break;
  }
}

void dohAnswers(Input in) {
  auto response = doh::decodeResponse(text(in));
  if (!response) return;
  for (int type : {doh::kTypeA, doh::kTypeAAAA, doh::kTypeCNAME, doh::kTypeTXT}) (void)response->OfType(type);
  auto list = wirlet::srvFromAnswers(response->Answers);
  list.Sort();
  if (list.Len() > 0) check(isServiceHA(list).has_value(), "a list of records is not judged");
}

}  // namespace qrytide::fuzz
