#include "desktop/version.h"
