// lumivista-admin.exe: the administration service. It reads no command line.
#include "admin/admin_main.hpp"

int main() { return lumivista::admin::admin_main(); }
