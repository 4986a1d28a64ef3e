/* The public header must stand alone as C. */
#include "encrypt_pass.h"

int header_check_c(void);
int header_check_c(void) { return padding; }
