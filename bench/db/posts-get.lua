-- GET /v1/posts/{id} over the posts stored before the runs, ids FIRST to
-- LAST (wrk ... -s posts-get.lua URL/v1/posts/ -- FIRST LAST): each request
-- the next id a fixed stride away, so that consecutive requests read rows
-- far apart and the whole range is covered. Ends with report.lua's RESULT
-- line.
local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(here .. "../http/report.lua")

local first, count, at, stride
local prefix = "/v1/posts/"

init = function(args)
  local last
  first, last = tonumber(args[1]), tonumber(args[2])
  assert(first and last and last >= first,
         "posts-get.lua: the first and last id are the script's arguments")
  count = last - first + 1
  -- A prime stride visits every id before any comes again, unless count
  -- is a multiple of it.
  stride = (count % 7919 == 0) and 1 or 7919
  at = 0
  prefix = wrk.path
end

request = function()
  at = (at + stride) % count
  return wrk.format(nil, prefix .. (first + at))
end
