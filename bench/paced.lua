-- Paced load: each connection waits a random delay (uniform, mean
-- PACE_MS milliseconds) before each request, so arrivals are spread out
-- instead of arriving in lock-step. The offered rate is about
-- connections * 1000 / PACE_MS requests per second.
local pace_ms = tonumber(os.getenv("PACE_MS") or "50")

function setup(thread)
  thread:set("seed", math.random(1, 1e9))
end

function init(args)
  math.randomseed(seed)
end

function delay()
  return math.random(0, 2 * pace_ms)
end
