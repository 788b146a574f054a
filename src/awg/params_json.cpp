/*
 * Hands Params to VELMO_JSON with its Visit template in scope.
 */
#include "awg/params_json.h"

VELMO_JSON(velmo::awg::Params)
