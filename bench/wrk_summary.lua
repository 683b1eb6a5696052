-- Prints wrk's totals as one line for bench/server_figures.sh:
-- "requests <n> bytes <n> seconds <s> errors <socket errors> non2xx <n>"
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("requests %d bytes %d seconds %.6f errors %d non2xx %d\n",
    summary.requests, summary.bytes, summary.duration / 1e6,
    e.connect + e.read + e.write + e.timeout, e.status))
end
