// SPDX-License-Identifier: MIT
// --lines: one record for each line of standard input, in order, made on
// several threads.
#ifndef ENCRYPT_PASS_CLI_LINE_RECORDS_H
#define ENCRYPT_PASS_CLI_LINE_RECORDS_H

#include "records.h"

namespace encrypt_pass_cli {

// The records of standard input's lines on standard output, made on |jobs|
// threads; throws failure at the first line that has none, or where
// standard input or output fails, after the records before it.
void line_records(const record_maker &maker, int jobs);

}  // namespace encrypt_pass_cli

#endif
