// The JSON answer of a DNS-over-HTTPS resolver.
#pragma once

#include <string>
#include <vector>

namespace qrytide::doh {

// Record types asked for and read.
inline constexpr int kTypeA = 1;
inline constexpr int kTypeCNAME = 5;
inline constexpr int kTypeTXT = 16;
inline constexpr int kTypeAAAA = 28;
inline constexpr int kTypeSRV = 33;

struct Question {
  std::string Name;
  int Type = 0;  // read from "int", which standard answers do not carry
  friend bool operator==(const Question&, const Question&) = default;
};

struct Answer {
  std::string Name;
  int Type = 0;
  int TTL = 0;
  std::string Data;  // presentation form: "192.0.2.1", "10 5 443 edge.example."
  friend bool operator==(const Answer&, const Answer&) = default;
};

struct Response {
  int Status = 0;  // DNS response code, 0 success
  bool RC = false;
  bool RD = false;
  bool RA = false;
  bool AD = false;
  bool CD = false;
  std::vector<Question> Questions;
  std::vector<Answer> Answers;

  // The answers of one type, in their order.
  std::vector<Answer> OfType(int type) const;
  std::vector<Answer> A() const { return OfType(kTypeA); }
  std::vector<Answer> AAAA() const { return OfType(kTypeAAAA); }
  std::vector<Answer> CNAME() const { return OfType(kTypeCNAME); }
  std::vector<Answer> TXT() const { return OfType(kTypeTXT); }
};

}  // namespace qrytide::doh
