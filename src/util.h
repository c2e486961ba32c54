// The util unit's public face: the error value (util_error.h), the system
// boundary (util_sys.h, util_dir.h, util_files.h, util_host.h), text
// (util_text.h) and the console (util_console.h). The worker pool
// (util_pool.h) is included by the files that run threads, and the options
// of unlink and remove (util_args.h) by the handler of those commands.
#pragma once

#include "util_console.h"
#include "util_dir.h"
#include "util_error.h"
#include "util_files.h"
#include "util_host.h"
#include "util_sys.h"
#include "util_text.h"
