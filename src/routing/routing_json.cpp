/*
 * Applies VELMO_JSON to the two types whose Visit templates routing_json.h defines.
 */
#include "routing/routing_json.h"

VELMO_JSON(velmo::routing::Metrics)
VELMO_JSON(velmo::routing::Path)
