#include "app/first_run_credentials.hpp"

namespace app {

std::string first_run_credential_text(const FirstRunCredentials& credentials, std::string_view start_address) {
  // Every start shows it while it is unchanged; only the first one made it.
  std::string text = credentials.created ? "Ylläpitotunnus luotiin\n\n"
                                         : "Ylläpitotunnuksen väliaikainen salasana on yhä käytössä\n\n";
  text += "Käyttäjätunnus: " + credentials.username + "\n\n";
  text += "Väliaikainen salasana:\n" + credentials.password + "\n\n";
  text += "Vaihda salasana ensimmäisen kirjautumisen jälkeen.\n\n";
  text += "Tunnukset löytyvät tarvittaessa tiedostosta:\n" + credentials.file.string() + "\n\n";
  text += "Avaa selaimella: " + std::string(start_address) + "\n";
  return text;
}

}  // namespace app
