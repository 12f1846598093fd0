#pragma once

// libecal and libedataserver, included in one place: their headers still
// declare functions over the deprecated GTimeVal, which would warn in every
// file that includes them. The warning is silenced for these headers only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <libecal/libecal.h>
#include <libedataserver/libedataserver.h>
#pragma GCC diagnostic pop
