// lumivista-splash: the splash screen shown while the kiosk starts.
#include "splash/splash_main.hpp"

int main() { return lumivista::splash::splash_main(); }
