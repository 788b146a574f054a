// A route through the service's nodes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmo::routing {

struct Path {
  std::vector<std::string> Hops;  // node ids, from the edge on
  double Cost = 0;

  // More than one hop.
  bool Valid() const { return Hops.size() > 1; }
  // The same hops in the same order; the cost is not compared.
  bool Equal(const Path& o) const { return Hops == o.Hops; }
  // The node is one of the hops.
  bool Contains(std::string_view node) const;

  friend bool operator==(const Path&, const Path&) = default;
};

}  // namespace velmo::routing
