-- One wrk scenario, set up from the environment by bench/side_by_side.py:
--   BENCH_METHOD     request method (default GET)
--   BENCH_HEADERS    extra header lines, "Name: value" separated by newlines
--   BENCH_BODY_FILE  file whose bytes are sent as the request body
-- done() prints one line "WRKJSON {...}" that the driver parses.

local method = os.getenv("BENCH_METHOD")
if method and method ~= "" then wrk.method = method end

local headers = os.getenv("BENCH_HEADERS")
if headers then
    for line in headers:gmatch("[^\n]+") do
        local name, value = line:match("^([^:]+):%s*(.*)$")
        if name then wrk.headers[name] = value end
    end
end

local body_file = os.getenv("BENCH_BODY_FILE")
if body_file and body_file ~= "" then
    local f = assert(io.open(body_file, "rb"))
    wrk.body = f:read("*a")
    f:close()
end

done = function(summary, latency, requests)
    local e = summary.errors
    io.write(string.format(
        'WRKJSON {"requests":%d,"bytes":%d,"duration_us":%d,"connect_errors":%d,"read_errors":%d,' ..
        '"write_errors":%d,"status_errors":%d,"timeouts":%d,"latency_p50_us":%d,"latency_p99_us":%d}\n',
        summary.requests, summary.bytes, summary.duration, e.connect, e.read, e.write, e.status, e.timeout,
        latency:percentile(50), latency:percentile(99)))
end
