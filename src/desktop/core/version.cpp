#include "desktop/core/version.h"
