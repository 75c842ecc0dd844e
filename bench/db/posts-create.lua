-- POST /v1/posts with one JSON post by the author whose id is the script's
-- argument (wrk ... -s posts-create.lua URL -- USER_ID), the same bytes on
-- every request; ends with report.lua's RESULT line.
local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(here .. "../http/report.lua")

init = function(args)
  local user_id = tonumber(args[1])
  assert(user_id, "posts-create.lua: the author's user id is the script's argument")
  wrk.method = "POST"
  wrk.headers["Content-Type"] = "application/json"
  wrk.body = string.format(
    '{"title":"A benchmark post","content":"%s","user_id":%d,"tags":["bench","db","posts"]}',
    string.rep("The text of a benchmark post. ", 8), user_id)
end
