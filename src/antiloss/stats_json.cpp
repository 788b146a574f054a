/*
 * Applies the JSON macro to Stats in one translation unit.
 */
#include "antiloss/stats_json.h"

VELMO_JSON(velmo::antiloss::Stats)
