// Every record exchanged with the service.
#pragma once

#include "apitypes/account.h"
#include "apitypes/catalog.h"
#include "apitypes/connect.h"
#include "apitypes/error.h"
#include "apitypes/estimate.h"
#include "apitypes/learn.h"
#include "apitypes/network.h"
#include "apitypes/report.h"
