-- POST of one multipart body to the items <prefix><thread>-<n>, n cycling over 0..15, so the
-- connections of a thread spread their uploads over several items as real clients would.
--   wrk ... -s post.lua URL -- BODY_FILE BOUNDARY PREFIX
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
  requests = {}
  for n = 0, 15 do
    requests[n] = wrk.format("POST", "/images/" .. prefix .. id .. "-" .. n .. "/photo", headers, body)
  end
  turn = 0
end

request = function()
  turn = (turn + 1) % 16
  return requests[turn]
end

done = function(summary, latency, requests) report(summary, latency) end
