// The exporter never takes a terminal: every log line ends in "\n".
#include "term/terminal.h"

bool term_is_raw() { return false; }
