-- GET of the photos <prefix>0 .. <prefix><count - 1>, each thread starting at its own place and
-- going round them in turn, so that the connections spread their reads over many files as a
-- real audience does.
--   wrk ... -s get_many.lua URL -- PREFIX COUNT
package.path = debug.getinfo(1, "S").source:match("@?(.*/)") .. "?.lua;" .. package.path
require "report"

local counter = 0
setup = function(thread)
  thread:set("id", counter)
  counter = counter + 1
end

init = function(args)
  prefix = args[1]
  count = tonumber(args[2])
  turn = (id * 7919) % count
end

request = function()
  turn = (turn + 1) % count
  return wrk.format("GET", "/images/" .. prefix .. turn .. "/photo")
end

done = function(summary, latency, requests) report(summary, latency) end
