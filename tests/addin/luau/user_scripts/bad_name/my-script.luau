ombrel.ExcelFunction({ name = "User.Dashed" }, function() return 1 end)
