-- wrk's script for duvod's turns: each thread takes its own share of the conversations
-- that the bench opened and says the corpus's sentences in them, one after the other (the
-- bench runs a thread a connection, so each connection keeps to one conversation).
--   wrk -s duvod_turns.lua URL -- IDS LINES THREADS
-- IDS holds a conversation id a line; LINES a request body a line ({"line": "..."}).
local index_of_next = 0
function setup(thread)
  thread:set("index", index_of_next)
  index_of_next = index_of_next + 1
end

local ids, bodies = {}, {}
local next_id, next_body = 1, 1

function init(args)
  local all = {}
  for line in io.lines(args[1]) do table.insert(all, line) end
  for line in io.lines(args[2]) do table.insert(bodies, line) end
  local threads = tonumber(args[3])
  for i = index + 1, #all, threads do table.insert(ids, all[i]) end
  next_body = 1 + (index * 997) % #bodies
end

function request()
  local id = ids[next_id]
  next_id = next_id % #ids + 1
  local body = bodies[next_body]
  next_body = next_body % #bodies + 1
  return wrk.format("POST", "/v1/conversations/" .. id, {["Content-Type"] = "application/json"}, body)
end
