-- GET of one URL (given on the wrk command line). No per-request Lua: wrk counts every
-- answer's status (err_status is every answer >= 400) and bytes; run.sh checks both.
package.path = debug.getinfo(1, "S").source:match("@?(.*/)") .. "?.lua;" .. package.path
require "report"

done = function(summary, latency, requests) report(summary, latency) end
