// What an answer must carry to be used at all. A record that decodes but
// lacks one of these is no answer: the client refuses it like an error.
#pragma once

#include <string>

#include "apitypes/account.h"
#include "apitypes/connect.h"

namespace velmo::apitypes {

// The key of the first required field that is missing or cannot be used;
// empty when the record is complete.
//
// A connect reply needs the tunnel's address, an MTU an adapter takes
// (576 to 65535), the tunnel gateway, and the edge's key and endpoint.
std::string Lacking(const ConnectResponse& r);
// A registration needs the device id and its token.
std::string Lacking(const RegisterResponse& r);

}  // namespace velmo::apitypes
