-- Its metadata is not valid JSON, so this script is never run.
ombrel.ExcelFunction({ name = "Broken.Function" }, function()
	return "should not exist"
end)
