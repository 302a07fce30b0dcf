// The competitor view's club branding answered by the club register.
#pragma once

namespace app {

// Installs the register's club_brand as the view's brand source. Brands are
// kept by club name until the register's version changes, so a list of a
// thousand lifters opens the register once per club, not once per lifter. A
// register that cannot be read gives the neutral brand (the name as given,
// status "missing") and is asked again next time.
void install_club_register_brand();

}  // namespace app
