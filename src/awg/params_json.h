// JSON visitor of Params, for the records of other packages that embed it.
// Include only from .cpp files: it brings in the JSON library.
#pragma once

#include "awg/params.h"
#include "base/jsonx.h"

namespace velmo::awg {

// Every key is left out when its field is 0 or empty.
template <class IO>
void Visit(IO& io, Params& p) {
  constexpr int o = json::kOmitEmpty;
  io("jc", p.Jc, o);
  io("jmin", p.Jmin, o);
  io("jmax", p.Jmax, o);
  io("s1", p.S1, o);
  io("s2", p.S2, o);
  io("s3", p.S3, o);
  io("s4", p.S4, o);
  io("h1", p.H1, o);
  io("h2", p.H2, o);
  io("h3", p.H3, o);
  io("h4", p.H4, o);
  io("i1", p.I1, o);
  io("i2", p.I2, o);
  io("i3", p.I3, o);
  io("i4", p.I4, o);
  io("i5", p.I5, o);
}

}  // namespace velmo::awg
