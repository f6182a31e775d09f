window.startTourIfUnseen = function startTourIfUnseen() {};
