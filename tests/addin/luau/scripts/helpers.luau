-- A module for require: declares nothing, returns its functions.
return {
	scale = function(x, factor)
		return x * factor
	end,
	greeting = "hello from helpers",
}
