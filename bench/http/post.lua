-- POST of one multipart body to the items <prefix><thread>-<n>, n cycling over 0..15, so the
-- connections of a thread spread their uploads over several items as real clients would.
--   wrk ... -s post.lua URL -- BODY_FILE BOUNDARY PREFIX [TARGETS_FILE]
-- TARGETS_FILE, when given, holds each item's target (a signed URL), one a line: thread 1's
-- items 0..15, then thread 2's, and so on.
package.path = debug.getinfo(1, "S").source:match("@?(.*/)") .. "?.lua;" .. package.path
require "report"

local counter = 1
local threads = {}

setup = function(thread)
  thread:set("id", counter)
  counter = counter + 1
  table.insert(threads, thread)
end

init = function(args)
  local file = assert(io.open(args[1], "rb"))
  body = file:read("*a")
  file:close()
  headers = { ["Content-Type"] = "multipart/form-data; boundary=" .. args[2] }
  prefix = args[3]
  local targets = {}
  if args[4] then
    for line in io.lines(args[4]) do table.insert(targets, line) end
  end
  requests = {}
  for n = 0, 15 do
    local path = targets[(id - 1) * 16 + n + 1] or ("/images/" .. prefix .. id .. "-" .. n .. "/photo")
    requests[n] = wrk.format("POST", path, headers, body)
  end
  turn = 0
end

request = function()
  turn = (turn + 1) % 16
  return requests[turn]
end

done = function(summary, latency, requests) report(summary, latency) end
