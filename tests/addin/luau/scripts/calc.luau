-- Worksheet functions of the test add-in: arguments, omitted arguments,
-- arrays both ways, errors, require, metadata, sandboxing, sleep and http.

local helpers = require("helpers")

-- Defined before the states are sandboxed, so scripts may read it later.
CALC_CONSTANT = 42

ombrel.ExcelFunction({
	name = "Calc.Add",
	description = "Adds two numbers",
	category = "Calc",
	parameters = { { name = "a" }, { name = "b" } },
}, function(a, b)
	return a + b
end)

-- Parameters and help from calc.json.
ombrel.ExcelFunction({ name = "Calc.Double", category = "Calc" }, function(x)
	return x * 2
end)

-- The number of arguments the function received, and their types.
ombrel.ExcelFunction({ name = "Calc.Count" }, function(...)
	return select("#", ...)
end)

ombrel.ExcelFunction({ name = "Calc.Types" }, function(...)
	local n = select("#", ...)
	local args = { ... }
	local names = {}
	for i = 1, n do
		names[i] = typeof(args[i])
	end
	return table.concat(names, ",")
end)

-- Sums every number of a range (a table of rows).
ombrel.ExcelFunction({ name = "Calc.Sum", parameters = { { name = "range" } } }, function(range)
	if type(range) ~= "table" then
		return range
	end
	local total = 0
	for _, row in ipairs(range) do
		for _, cell in ipairs(row) do
			if type(cell) == "number" then
				total += cell
			end
		end
	end
	return total
end)

-- A rows x cols array whose cell (r, c) holds r * 10 + c.
ombrel.ExcelFunction({ name = "Calc.Grid", parameters = { { name = "rows" }, { name = "cols" } } }, function(rows, cols)
	local grid = {}
	for r = 1, rows do
		local row = {}
		for c = 1, cols do
			row[c] = r * 10 + c
		end
		grid[r] = row
	end
	return grid
end)

ombrel.ExcelFunction({ name = "Calc.Transpose", parameters = { { name = "range" } } }, function(range)
	local out = {}
	for r, row in ipairs(range) do
		for c, cell in ipairs(row) do
			out[c] = out[c] or {}
			out[c][r] = cell
		end
	end
	return out
end)

ombrel.ExcelFunction({ name = "Calc.Fail" }, function()
	error("boom")
end)

-- Sandboxed: neither a new global nor a library change is allowed after loading.
ombrel.ExcelFunction({ name = "Calc.SetGlobal" }, function()
	leaked = 1
	return "assigned"
end)

ombrel.ExcelFunction({ name = "Calc.ChangeLibrary" }, function()
	math.pi = 3
	return "changed"
end)

ombrel.ExcelFunction({ name = "Calc.Constant" }, function()
	return CALC_CONSTANT
end)

ombrel.ExcelFunction({ name = "Calc.Scale", parameters = { { name = "x" } } }, function(x)
	return helpers.scale(x, 3)
end)

ombrel.ExcelFunction({ name = "Calc.Greeting" }, function()
	return require("helpers").greeting
end)

ombrel.ExcelFunction({ name = "Calc.RequireMissing" }, function()
	return require("nowhere")
end)

ombrel.ExcelFunction({ name = "Calc.Sleep", parameters = { { name = "seconds" }, { name = "value" } } }, function(seconds, value)
	sleep(seconds)
	return value
end)

ombrel.ExcelFunction({ name = "Calc.HttpGet", parameters = { { name = "url" } } }, function(url)
	local response = http.get(url)
	return response.body or response.error
end)

ombrel.ExcelFunction({ name = "Calc.HttpStatus", parameters = { { name = "url" } } }, function(url)
	return http.get(url).status
end)

ombrel.ExcelFunction({ name = "Calc.HttpPost", parameters = { { name = "url" }, { name = "body" } } }, function(url, body)
	return http.post(url, body, "text/plain").body
end)

-- Registered in the asynchronous pool by calc.json.
ombrel.ExcelFunction({ name = "Calc.Later" }, function()
	return "later"
end)

-- Sleeps without holding a worker, then answers: asynchronous by its declaration.
ombrel.ExcelFunction({
	name = "Calc.Nap",
	execution_type = "async",
	parameters = { { name = "seconds" }, { name = "value" } },
}, function(seconds, value)
	async.sleep(seconds)
	return value
end)
