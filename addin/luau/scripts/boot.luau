-- The add-in's own worksheet functions: its version, a sample array, and a
-- few functions that exercise the asynchronous machinery.

ombrel.ExcelFunction({
	name = "ombrel.Version",
	description = "Returns the ombrel version number",
	category = "ombrel",
}, function()
	return ombrel.version or "unknown"
end)

ombrel.ExcelFunction({
	name = "ombrel.Matrix",
	description = "Returns a sample 2x2 array",
	category = "ombrel",
}, function()
	return {
		{ 2, 3.212 },
		{ 3, "nonono" },
	}
end)

ombrel.ExcelFunction({
	name = "ombrel.VersionAsync",
	description = "Returns the ombrel version number via the async machinery",
	category = "ombrel",
	execution_type = "async",
}, function()
	return ombrel.version or "unknown"
end)

-- A synchronous state has no async table, so this fails at its first line.
ombrel.ExcelFunction({
	name = "TestAsyncSleepInSync",
	description = "Tests async sleep with yielding",
	execution_type = "sync",
	category = "async",
}, function()
	async.sleep(10)
	error("oh")
	return "Sleep completed!"
end)

ombrel.ExcelFunction({
	name = "TestAsyncSleep",
	description = "Tests async sleep with yielding",
	execution_type = "async",
}, function()
	async.sleep(5)
	return "Sleep completed!"
end)

ombrel.ExcelFunction({
	name = "TestMultipleSleeps",
	description = "Tests multiple sequential sleeps",
	execution_type = "async",
}, function()
	async.sleep(1)
	async.sleep(1)
	return "Both sleeps done"
end)

ombrel.ExcelFunction({
	name = "TestNoYield",
	description = "Async function without yielding",
	execution_type = "async",
}, function()
	return "Immediate result"
end)

ombrel.ExcelFunction({
	name = "TestSleepCalc",
	description = "Sleep then calculate",
	execution_type = "async",
	parameters = {
		{ name = "x", type = "number" },
	},
}, function(x)
	async.sleep(1.5)
	return x * 2
end)

ombrel.ExcelFunction({
	name = "TestHttpGet",
	description = "HTTP GET",
	execution_type = "async",
	parameters = {
		{ name = "url", type = "string", description = "URL" },
	},
}, function(url)
	local response = async.http_get(url)
	return response.body
end)
