/*
 * Forces the core's log level to "info", even where applyRoutes kept "debug".
 */
#include "engine/pipeline/loglevel.h"

#include "engine/pipeline/rewrite.h"

namespace tw::engine::pipeline {

bool withInfoLog(ojson::Object& config) {
  objectMember(config, "log")["loglevel"] = "info";
  return true;
}

}  // namespace tw::engine::pipeline
