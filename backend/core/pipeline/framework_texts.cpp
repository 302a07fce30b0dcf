/*
 * Supplies the Finnish messages for requests the web frame refuses itself, and formats the byte
 * limit quoted in one of them. Sizes use steps of 1024 and a decimal comma.
 */
#include "core/pipeline/framework_texts.hpp"

namespace core {

std::string size_text(std::size_t bytes) {
  constexpr std::size_t kKiB = 1024;
  constexpr std::size_t kMiB = 1024 * kKiB;
  if (bytes >= kMiB) {
    // Rounds to the nearest tenth in integers: 6815744 bytes give 65, shown as "6,5 Mt"; 90 would
    // show as "9 Mt".
    const std::size_t tenths = (bytes * 10 + kMiB / 2) / kMiB;
    std::string text = std::to_string(tenths / 10);
    if (tenths % 10 != 0) text += "," + std::to_string(tenths % 10);
    return text + " Mt";
  }
  // Rounds to the nearest unit, so one byte below a mebibyte shows as "1024 kt".
  if (bytes >= kKiB) return std::to_string((bytes + kKiB / 2) / kKiB) + " kt";
  return std::to_string(bytes) + " tavua";
}

web::FrameworkTexts framework_texts() {
  web::FrameworkTexts texts;
  texts.invalid_json = "Virheellinen JSON.";
  texts.unchecked = "Pyyntöä ei voitu tarkistaa. Yritä hetken kuluttua uudelleen.";
  texts.pages_busy = "Palvelin lukee juuri muita sivuja. Yritä hetken kuluttua uudelleen.";
  texts.uploads_busy = "Palvelin ottaa juuri vastaan liian monta tiedostoa. Yritä hetken kuluttua uudelleen.";
  texts.spool_failed = "Palvelin ei voi juuri nyt tallentaa lähetettyä tiedostoa. Yritä hetken kuluttua uudelleen.";
  texts.bodies_busy = "Palvelin ottaa juuri vastaan liian paljon tietoa. Yritä hetken kuluttua uudelleen.";
  texts.request_timeout = "Pyyntö ei saapunut kokonaan ajoissa.";
  // A function, because the limit is known only when called.
  texts.too_large = [](std::size_t limit) { return "Pyyntö on liian suuri: enintään " + size_text(limit) + "."; };
  return texts;
}

}  // namespace core
