-- wrk script: POST a Stop hook event with the hook token from $HOOK_TOKEN and
-- count the 200 answers, so the stored events can be checked against them.
wrk.method = "POST"
wrk.body = '{"session_id":"bench","hook_event_name":"Stop","stop_hook_active":false}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer " .. (os.getenv("HOOK_TOKEN") or "")

local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  ok = 0
  other = 0
end

function response(status, headers, body)
  if status == 200 then ok = ok + 1 else other = other + 1 end
end

function done(summary, latency, requests)
  local total_ok, total_other = 0, 0
  for _, t in ipairs(threads) do
    total_ok = total_ok + t:get("ok")
    total_other = total_other + t:get("other")
  end
  io.write(string.format("RESULT requests=%d ok=%d other=%d errors=%d rps=%.1f p99_us=%.1f\n",
    summary.requests, total_ok, total_other,
    summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout,
    summary.requests / (summary.duration / 1e6), latency:percentile(99)))
end
