// The public header must stand alone as C++.
#include "encrypt_pass.h"

int header_check_cxx() { return padding; }
