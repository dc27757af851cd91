ombrel.ExcelFunction({ name = "User.Twice", parameters = { { name = "x" } } }, function(x)
	return x * 2
end)
