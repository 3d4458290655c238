// The step that lets the core write the lines the balancer observation reads.
#pragma once

#include "ojson/ojson.h"

namespace tw::engine::pipeline {

// Sets "log"."loglevel" to "info" whatever it was (also over "debug"), making "log" when it is
// missing or no object. Always changes the document.
bool withInfoLog(ojson::Object& config);

}  // namespace tw::engine::pipeline
