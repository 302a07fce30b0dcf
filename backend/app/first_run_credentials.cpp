#include "app/first_run_credentials.hpp"

namespace app {

std::string first_run_credential_text(const FirstRunCredentials& credentials, std::string_view start_address) {
  std::string text = "Ylläpitotunnus luotiin\n\n";
  text += "Käyttäjätunnus: " + credentials.username + "\n\n";
  text += "Väliaikainen salasana:\n" + credentials.password + "\n\n";
  text += "Vaihda salasana ensimmäisen kirjautumisen jälkeen.\n\n";
  text += "Tunnukset löytyvät tarvittaessa tiedostosta:\n" + credentials.file.string() + "\n\n";
  text += "Avaa selaimella: " + std::string(start_address) + "\n";
  return text;
}

}  // namespace app
