-- A user's boot script, which replaces the shipped one.
ombrel.ExcelFunction({ name = "User.Boot" }, function()
	return "the user's boot"
end)
