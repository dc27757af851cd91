local first = 1
local second = = 2
return first + second
