/*
 * Hides the secret bytes of a connection string by walking their spans in order of position and
 * copying only what lies between them.
 */
#include "cmd/api/dsn_mask.hpp"

#include <algorithm>
#include <vector>

#include "internal/db/dsn.hpp"

std::string MaskDSNPassword(std::string_view dsn) {
  std::vector<db::Span> secrets = db::ReadDSN(dsn).secrets;
  std::sort(secrets.begin(), secrets.end(),
            [](const db::Span& a, const db::Span& b) { return a.begin < b.begin; });
  std::string out;
  std::size_t shown = 0;  // bytes of dsn already written or hidden
  for (std::size_t i = 0; i < secrets.size();) {
    std::size_t begin = std::max(secrets[i].begin, shown);
    std::size_t end = secrets[i].end;
    // Overlapping or touching secrets become one mask.
    for (++i; i < secrets.size() && secrets[i].begin <= end; ++i) {
      // Ends are exclusive: spans 5 to 8 and 8 to 12 become 5 to 12.
      end = std::max(end, secrets[i].end);
    }
    // Keeps shown within dsn, since substr throws when it starts past the end.
    end = std::min(end, dsn.size());
    if (begin >= end) continue;
    out.append(dsn.substr(shown, begin - shown));
    out += "xxxxx";
    shown = end;
  }
  out.append(dsn.substr(shown));
  return out;
}
