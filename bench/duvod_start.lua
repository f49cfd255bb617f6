-- wrk's script that opens conversations on duvod as fast as it takes them (the bench
-- stops once duvod refuses more: 429 at its limit).
wrk.method = "POST"
wrk.path = "/v1/conversations"
