// The public headers must stand alone as C++: the C header, or (with
// ENCRYPT_PASS_CHECK_HPP) the C++ layer, each included first.
#ifdef ENCRYPT_PASS_CHECK_HPP
#include "encrypt_pass.hpp"

std::string header_check_cxx() { return encrypt_pass::base64(std::string_view("x")); }
#else
#include "encrypt_pass.h"

int header_check_cxx() { return padding; }
#endif
