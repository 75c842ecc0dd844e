-- wrk: store calls in turns, an insert (/bench/post) then a read (/bench/select1).
local paths = { "/bench/post", "/bench/select1" }
local n = 0

request = function()
  n = n + 1
  return wrk.format("GET", paths[n % 2 + 1])
end
