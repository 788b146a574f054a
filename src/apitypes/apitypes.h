// Every record exchanged with the service.
//
// Conventions of the records: one that may be absent is a std::optional (an
// "antiloss":{} is a present record with delay 0, an absent key is none); the
// obfuscation settings are a plain awg::Params, left out of the JSON while
// !Enabled(); counters are uint64_t, ports uint16_t; a host:port text whose
// host may be a name stays a std::string. Their visitors are in
// apitypes_json.h, so that other records can nest them.
#pragma once

#include "apitypes/account.h"
#include "apitypes/catalog.h"
#include "apitypes/connect.h"
#include "apitypes/error.h"
#include "apitypes/estimate.h"
#include "apitypes/learn.h"
#include "apitypes/network.h"
#include "apitypes/report.h"
