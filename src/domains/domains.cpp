/*
 * Builds the panel and subscription endpoint configuration: the encoded built-in lists are decoded
 * once into a static Config, and Get copies it and lays the endpoints record's replacements over
 * it field by field. In both paths an empty subscription list falls back to the panel bases.
 */
#include "domains/domains.h"

#include "codec/codec.h"
#include "endpoints/endpoints.h"

namespace quorlan::domains {

namespace {

// Produced with codec::Encode from the build's host settings; regenerate them
// the same way when the hosts change.
const std::vector<std::string_view> kAPIBases = {
    "MmezXuJxxykcwlDFNtcWon3oNoQF+wigN2OrSw==",
    "MmezXuJxxykcwlDGNtcWon3oNoQF+wigN2OrSw==",
    "MmezXuJxxykN01eRdIgSuGD2eoZK8F6kInKqXv0u",
    "MmezXuJxxykcwlDHNtcWon3oNoQF+wigN2OrS747iWgY3g==",
};
const std::vector<std::string_view> kSubscribeBases = {
    "MmezXuJxxykOx1vFNtcWon3oNoQF+wigN2OrSw==",
    "MmezXuJxxykOx1vGNtcWon3oNoQF+wigN2OrSw==",
    "MmezXuJxxykZ3heFbckR4GPlOcRO5hGsKn+i",
    "MmezXuJxxykOx1vHNtcWon3oNoQF+wigN2OrS74tgWoYwQ==",
};
constexpr std::string_view kSubscribePath = "KWalXfI5gWQYwQ==";

}  // namespace

// Keeps input order; an entry that decodes to empty text is skipped, so the result may be shorter
// than the input, or empty.
std::vector<std::string> decodeList(const std::vector<std::string_view>& scrambled) {
  std::vector<std::string> out;
  for (auto entry : scrambled) {
    std::string plain = codec::Decode(entry);
    if (!plain.empty()) out.push_back(std::move(plain));
  }
  return out;
}

const Config& BuiltIn() {
  static const Config cfg = [] {
    Config c;
    c.APIBases = decodeList(kAPIBases);
    c.SubscribeBases = decodeList(kSubscribeBases);
    c.SubscribePath = codec::Decode(kSubscribePath);
    if (c.SubscribeBases.empty()) c.SubscribeBases = c.APIBases;
    return c;
  }();
  return cfg;
}

Config Get() {
  Config c = BuiltIn();
  endpoints::Endpoints e = endpoints::Current();
  if (e.apiBases) c.APIBases = *e.apiBases;
  if (e.subscribeBases) c.SubscribeBases = *e.subscribeBases;
  if (e.subscribePath) c.SubscribePath = *e.subscribePath;
  // Checked again because a replacement may itself give an empty subscribe_bases list.
  if (c.SubscribeBases.empty()) c.SubscribeBases = c.APIBases;
  return c;
}

}  // namespace quorlan::domains
