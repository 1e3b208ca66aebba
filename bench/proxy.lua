-- wrk script: speak to the proxy as a browser does, with the absolute URL of
-- the upstream (TARGET) in the request line.
local target = os.getenv("TARGET")
request = function()
  return wrk.format("GET", target)
end
